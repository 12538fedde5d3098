#include "kvfaultguard.h"

__SEH_HANDLER::__SEH_HANDLER() = default;

__SEH_HANDLER::~__SEH_HANDLER() = default;

void __SEH_HANDLER::OnException(const KVFaultRecord&) {}

/*
 * Forwards the long steps' progress and stop calls to function pointers held in one process-wide
 * table. Installing overwrites the whole table at once, and each call tests its own pointer first,
 * so a partly filled table works.
 */
#include "task_hooks.h"

namespace {
task_hooks g_hooks{};
}

void task_hooks_install(const task_hooks* hooks)
{
    g_hooks = hooks ? *hooks : task_hooks{};
}

void task_set_status_text(const char* text)
{
    if (g_hooks.set_status_text)
        g_hooks.set_status_text(text);
}

void task_set_detail_text(const char* text)
{
    if (g_hooks.set_detail_text)
        g_hooks.set_detail_text(text);
}

void task_set_total(uint64_t total)
{
    if (g_hooks.set_total)
        g_hooks.set_total(total);
}

void task_set_done(uint64_t done)
{
    if (g_hooks.set_done)
        g_hooks.set_done(done);
}

int task_is_stop_requested()
{
    // Without a hook the answer is 0, so a long step simply runs to its end.
    return g_hooks.is_stop_requested ? g_hooks.is_stop_requested() : 0;
}

void task_set_stop_requested(int requested)
{
    if (g_hooks.set_stop_requested)
        g_hooks.set_stop_requested(requested);
}

void task_set_stoppable(int stoppable)
{
    if (g_hooks.set_stoppable)
        g_hooks.set_stoppable(stoppable);
}

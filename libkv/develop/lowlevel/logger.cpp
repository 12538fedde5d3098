/*
 * Routes text messages to log files by level. A front call such as log_error passes its level bit
 * to the single log_manager, whose slot_of finds the logger for that bit, and the logger writes
 * the line under its own mutex. Messages are dropped until add_logger has filled the slot, so
 * loggers must be added before output is expected. Failures to open a log are raised as
 * mr_exception, while writing reports nothing to the caller.
 */
#include "logger.h"

#include <utility>

#include "platform/files.h"

namespace mirel {
namespace common {

mr_exception::mr_exception(int code, std::string message, std::string file, std::string function,
                           int line)
    : code_(code),
      message_(std::move(message)),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line)
{
}

mr_exception::~mr_exception() = default;

const char* mr_exception::what() const noexcept
{
    // The pointer refers to this object's own string and is valid while the exception exists. The
    // code and location appear in to_string instead.
    return message_.c_str();
}

std::string mr_exception::to_string() const
{
    std::string text = "mr_exception[code:" + std::to_string(code_);
    if (!message_.empty())
        text += ", message:" + message_;
    if (!file_.empty())
        text += ", file:" + file_;
    if (!function_.empty())
        text += ", function:" + function_;
    if (line_ > 0)
        text += ", line:" + std::to_string(line_);
    text += "]";
    return text;
}

logger::logger() = default;

logger::~logger()
{
    // close() only locks and fcloses; a failing lock must not escape a destructor.
    try {
        close();
    } catch (...) {
    }
}

void logger::open(const std::string& name, log_mode mode, bool auto_flush)
{
    // Refused before the file is touched, so an existing log is not truncated and a stream already
    // open stays in use.
    if (mode == log_mode::Backup)
        throw new mr_exception(-1, "logger::log_mode::Backup has NOT support", __FILE__, "open",
                               __LINE__);

    // Runs as root in a folder others may write to: never follow a planted symlink.
    std::FILE* f = plat::fopen_truncate_nofollow(name.c_str());
    if (f == nullptr)
        throw new mr_exception(-1, "open log file[" + name + "] fail!", __FILE__, "open", __LINE__);

    // The file is opened before the lock is taken, so writers do not wait for it. A failed open
    // leaves the previous stream in place; a successful one closes it here.
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.reset(f);
    auto_flush_ = auto_flush;
}

// The caller must hold mutex_ and have checked that stream_ is set. Locking again here would be
// undefined, as std::mutex is not recursive.
void logger::put_line_locked(const std::string& line)
{
    // Write errors (a full disk) are not looked at: logging never fails.
    std::fwrite(line.data(), 1, line.size(), stream_.get());
    std::fflush(stream_.get());
    if (auto_flush_)
        std::fflush(stream_.get());
}

void logger::write_line(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_)
        return;
    // The newline is joined to the message before writing, so text and line end go out under one
    // lock and lines from two threads do not mix.
    put_line_locked(message + "\n");
}

void logger::write_located(const std::string& file, const std::string& function, int line,
                           const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_)
        return;
    put_line_locked(file + "|" + function + ":" + std::to_string(line) + "\t" + message + "\n");
}

void logger::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Closes the file through file_closer. Later writes find no stream and return, a second close
    // does nothing, and open may be called again.
    stream_.reset();
}

log_manager::log_manager() = default;
log_manager::~log_manager() = default;

log_manager& log_manager::instance()
{
    // Built on the first call, so constructors of globals in other source files can log whatever
    // the initialisation order.
    static log_manager manager;
    return manager;
}

void log_manager::add_logger(const std::string& name, unsigned mask, logger::log_mode mode,
                             bool auto_flush)
{
    // Listed before it opens, so a logger whose open throws is still owned here.
    loggers_.push_back(std::make_unique<logger>());
    // The slots keep this plain pointer. It stays valid when loggers_ grows, because the vector
    // moves the owning pointers and not the loggers.
    logger* added = loggers_.back().get();
    added->open(name, mode, auto_flush);

    for (int i = 0; i < level_count; ++i) {
        // Mask 48 is 16 + 32, so slots 4 and 5, error and fatal, share this logger. A later logger
        // takes over the bits it names; the earlier one stays owned and open. Bits above the sixth
        // are ignored.
        if (mask & (1u << i))
            slots_[i] = added;
    }
}

logger* log_manager::slot_of(unsigned level) const
{
    // Only a single-bit level has a slot; 3 or 64 have none.
    for (int i = 0; i < level_count; ++i) {
        // Level 8 equals 1 << 3 and gives slot 3, which is null if no logger was added for
        // warnings.
        if (level == (1u << i))
            return slots_[i];
    }
    return nullptr;
}

void log_manager::write_line(unsigned level, const std::string& message)
{
    if (logger* l = slot_of(level))
        l->write_line(message);
}

void log_manager::write_located(unsigned level, const std::string& file,
                                const std::string& function, int line, const std::string& message)
{
    if (logger* l = slot_of(level))
        l->write_located(file, function, line, message);
}

}  // namespace common
}  // namespace mirel

namespace {

using mirel::common::log_manager;

void located(unsigned level, const char* file, const char* function, int line,
             const std::string& message)
{
    // A null pointer must be replaced before the conversion, since building a std::string from
    // null is undefined.
    log_manager::instance().write_located(level, file ? file : "", function ? function : "", line,
                                          message);
}

}  // namespace

void log_trace(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_trace, message);
}

void log_trace(const char* file, const char* function, int line, const std::string& message)
{
    located(mirel::common::log_level_trace, file, function, line, message);
}

void log_debug(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_debug, message);
}

void log_info(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_info, message);
}

void log_warning(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_warning, message);
}

void log_error(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_error, message);
}

// This overload adds the source location in front of the message; the one without it writes the
// bare text.
void log_error(const char* file, const char* function, int line, const std::string& message)
{
    located(mirel::common::log_level_error, file, function, line, message);
}

// Fatal is just a level here: the message is logged and control returns to the caller, who must
// end the work itself.
void log_fatal(const std::string& message)
{
    log_manager::instance().write_line(mirel::common::log_level_fatal, message);
}

void log_fatal(const char* file, const char* function, int line, const std::string& message)
{
    located(mirel::common::log_level_fatal, file, function, line, message);
}

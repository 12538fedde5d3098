// The engine's diagnostic output: one log file per level, routed by a
// process-wide manager, and the exception the logger raises.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirel {
namespace common {

// Thrown as a pointer to a heap object (`throw new mr_exception(...)`); the
// catcher owns it.
class mr_exception : public std::exception {
public:
    mr_exception(int code, std::string message, std::string file, std::string function, int line);
    ~mr_exception() override;

    const char* what() const noexcept override;

    int code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& file() const { return file_; }
    const std::string& function() const { return function_; }
    int line() const { return line_; }

    // mr_exception[code:C, message:M, file:F, function:G, line:L]; empty parts
    // and a line of 0 or less are left out.
    std::string to_string() const;

private:
    int code_;
    std::string message_;
    std::string file_;
    std::string function_;
    int line_;
};

// Level masks: a call's level is exactly one bit.
constexpr unsigned log_level_trace = 1;
constexpr unsigned log_level_debug = 2;
constexpr unsigned log_level_info = 4;
constexpr unsigned log_level_warning = 8;
constexpr unsigned log_level_error = 16;
constexpr unsigned log_level_fatal = 32;

// One log file. Every operation holds the logger's own mutex, and the logger
// takes no other lock, so it is always the innermost lock.
class logger {
public:
    // Backup is refused; any other value creates or truncates the file.
    enum class log_mode : int {
        Truncate = 0,
        Backup = 2,
    };

    logger();
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Throws `mr_exception*` for Backup or when the file does not open.
    void open(const std::string& name, log_mode mode, bool auto_flush);
    // Both do nothing while the logger is closed.
    void write_line(const std::string& message);
    void write_located(const std::string& file, const std::string& function, int line,
                       const std::string& message);
    void close();

private:
    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    void put_line_locked(const std::string& line);

    std::mutex mutex_;
    std::unique_ptr<std::FILE, file_closer> stream_;
    bool auto_flush_ = true;
};

// The process-wide registry of loggers. It has no lock: loggers are added at
// start-up, before other threads exist, and only read afterwards.
class log_manager {
public:
    static log_manager& instance();

    log_manager(const log_manager&) = delete;
    log_manager& operator=(const log_manager&) = delete;

    // Opens `name` and makes it the logger of every level bit in `mask`.
    // Throws `mr_exception*` when the file does not open; the level slots are
    // then left as they were.
    void add_logger(const std::string& name, unsigned mask, logger::log_mode mode, bool auto_flush);

    // Dropped when `level` is not one of the six masks or has no logger.
    void write_line(unsigned level, const std::string& message);
    void write_located(unsigned level, const std::string& file, const std::string& function,
                       int line, const std::string& message);

private:
    static constexpr int level_count = 6;

    log_manager();
    ~log_manager();

    logger* slot_of(unsigned level) const;

    // Owns every logger ever added, including ones whose open failed.
    std::vector<std::unique_ptr<logger>> loggers_;
    logger* slots_[level_count] = {};
};

}  // namespace common
}  // namespace mirel

// The front calls every layer uses. They never fail; a null file or function
// is written as empty.
void log_trace(const std::string& message);
void log_trace(const char* file, const char* function, int line, const std::string& message);
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
void log_error(const char* file, const char* function, int line, const std::string& message);
void log_fatal(const std::string& message);
void log_fatal(const char* file, const char* function, int line, const std::string& message);

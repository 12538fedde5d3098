#include "kvfsutils.h"

#include <cerrno>

#include <boost/filesystem.hpp>

#include "kverror.h"

namespace {

void report(const boost::filesystem::filesystem_error& e, const std::string& path)
{
    ReportError(std::string(e.what()) + "  名称:" + path, true, true, 0);
}

}  // namespace

bool CreateDirectories(const std::string& path)
{
    try {
        boost::filesystem::create_directories(path);
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        report(e, path);
        // A success after all only when the folder is there (made meanwhile
        // by another thread): a file in its place is no folder to copy into.
        boost::system::error_code ec;
        if (boost::filesystem::is_directory(path, ec))
            return true;
        errno = e.code().value() != 0 ? e.code().value() : EIO;
        return false;
    }
}

bool PathExists(const std::string& path)
{
    try {
        return boost::filesystem::exists(path);
    } catch (const boost::filesystem::filesystem_error& e) {
        report(e, path);
        return false;
    }
}

bool RemoveAll(const std::string& path)
{
    try {
        boost::filesystem::remove_all(path);
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        report(e, path);
        return false;
    }
}

int GetTimeZoneOffset(time_t when)
{
    struct tm local;
    if (localtime_r(&when, &local) == nullptr)
        return 0;
    return static_cast<int>(local.tm_gmtoff);
}

// Running a shell command from a test.
#pragma once

#include <cstdio>
#include <string>

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

/*
 * Passes the process arguments to RunRekindo and returns its result as the exit code.
 */
#include "kvstartup.h"

int main(int argc, char* argv[])
{
    return RunRekindo(argc, argv);
}

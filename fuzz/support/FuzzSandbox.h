// Fuzz targets run the product against its fixed paths (/tmp/ConcreteJob.ini,
// /var, /mnt, /usr/local/bin), so before the first input each one moves into
// private mount and network namespaces with empty tmpfs on those folders.
#ifndef CORVEX_FUZZ_SANDBOX_H
#define CORVEX_FUZZ_SANDBOX_H

namespace corvex::fuzz {

// Enters the sandbox; the working folder and every path named on the fuzzer's
// command line (corpus folders, inputs, -artifact_prefix= and the like) stay
// reachable at their own paths. Exits the process when the sandbox cannot be made.
void EnterSandbox(int argc, char **argv);

}  // namespace corvex::fuzz

#endif

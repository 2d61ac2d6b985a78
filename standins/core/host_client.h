// "yl-core request": the client command that asks a hosting yl-core for keys.
#pragma once

namespace yl_core_standin {

// argv[0] is "request". Prints the delivered keys as a table (id, name,
// store drive, whether the secret came; never the secret), or with --xml the
// information document with its secrets blotted. Exit codes: 0 when every
// asked-for key came with its secret (with --all: when the provider answered
// S_OK with at least one key), 1 when keys were missing or the host could
// not be reached, 2 for a bad command line.
int run_request(int argc, char** argv);

}  // namespace yl_core_standin

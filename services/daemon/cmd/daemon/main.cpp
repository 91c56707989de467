// The daemon's program: everything happens in cmd::Main.
#include "services/daemon/cmd/daemon/entry.h"

int main(int argc, char** argv) { return qm::cmd::Main(argc, argv); }

// kestrivane-upi: the heads-up solver's line-protocol program.
#include "headsup/upi/loop.h"

int main(int argc, char** argv) { return kv::heads_up_main(argc, argv); }

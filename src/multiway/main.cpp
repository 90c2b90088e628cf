// kestrivane-mw: the three-way solver's line-protocol program.
#include "multiway/upi/loop.h"

int main() { return kv::mw::three_way_main(); }

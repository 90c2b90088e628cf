// kestrivane-mw: the three-way solver's line-protocol program.
int main() { return 0; }

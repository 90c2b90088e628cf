// kestrivane-upi: the heads-up solver's line-protocol program.
int main() { return 0; }

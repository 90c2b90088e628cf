// The shared value printers declared in gtest_printers.h, compiled once.
#include "gtest_printers.h"

#define KV_DEFINE_SHARED_PRINTER(T) template std::string testing::PrintToString<T>(T const&);
KV_FOR_EACH_SHARED_PRINTER(KV_DEFINE_SHARED_PRINTER)
#undef KV_DEFINE_SHARED_PRINTER

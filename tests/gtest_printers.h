// The value printers of the types nearly every test compares are compiled once, in
// the kv_test_printers library, rather than in each test source: googletest's
// printing machinery under each of them was about a sixth of a test source's object
// code in the sanitizer builds. (Part of the precompiled header every test source
// starts with.)
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

// Expands KV_PRINTER(T) for each type whose printer is compiled once.
#define KV_FOR_EACH_SHARED_PRINTER(KV_PRINTER) \
  KV_PRINTER(bool)                             \
  KV_PRINTER(short)                            \
  KV_PRINTER(unsigned short)                   \
  KV_PRINTER(int)                              \
  KV_PRINTER(unsigned int)                     \
  KV_PRINTER(long)                             \
  KV_PRINTER(unsigned long)                    \
  KV_PRINTER(unsigned char)                    \
  KV_PRINTER(float)                            \
  KV_PRINTER(double)                           \
  KV_PRINTER(const char*)                      \
  KV_PRINTER(const void*)                      \
  KV_PRINTER(std::nullptr_t)                   \
  KV_PRINTER(std::string)                      \
  KV_PRINTER(std::vector<std::string>)         \
  KV_PRINTER(std::vector<double>)              \
  KV_PRINTER(std::vector<float>)               \
  KV_PRINTER(std::vector<unsigned int>)        \
  KV_PRINTER(std::vector<unsigned long>)       \
  KV_PRINTER(std::vector<unsigned char>)

#define KV_DECLARE_SHARED_PRINTER(T) extern template std::string testing::PrintToString<T>(T const&);
KV_FOR_EACH_SHARED_PRINTER(KV_DECLARE_SHARED_PRINTER)
#undef KV_DECLARE_SHARED_PRINTER

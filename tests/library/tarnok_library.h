// The built shared library, loaded by name as an application loads it. Start-up runs at
// load, so each load discovers the simulated machine installed before it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnok_test {

class TarnokLibrary {
 public:
  TarnokLibrary() {
    void* before = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(before, nullptr) << "the library is still loaded from before";
    if (before != nullptr) dlclose(before);
    handle_ = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~TarnokLibrary() {
    if (handle_ != nullptr) Unload();
  }
  TarnokLibrary(const TarnokLibrary&) = delete;
  TarnokLibrary& operator=(const TarnokLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  // The exported symbol, or nullptr.
  void* Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }
  // An export as a function of type Fn; a missing one fails the test.
  template <class Fn>
  Fn Function(const std::string& name) const {
    void* symbol = Symbol(name);
    EXPECT_NE(symbol, nullptr) << name << " is not exported";
    return reinterpret_cast<Fn>(symbol);
  }

  // Closes the load; the library must be gone from the process then.
  void Unload() {
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(dlclose(handle_), 0) << dlerror();
    handle_ = nullptr;
    void* again = dlopen(TARNOK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "dlclose did not unload the library";
    if (again != nullptr) dlclose(again);
  }

 private:
  void* handle_ = nullptr;
};

// One function of the export list (library/Tarnok.exports), in export order.
struct ListedFunction {
  std::string name;
  bool built;  // false: its place is kept ("- name")
};

inline std::vector<ListedFunction> ReadExportList() {
  std::vector<ListedFunction> functions;
  std::ifstream list(TARNOK_EXPORT_LIST);
  EXPECT_TRUE(list.good()) << TARNOK_EXPORT_LIST;
  for (std::string line; std::getline(list, line);) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    const bool built = line[0] != '-';
    if (!built) line = line.substr(line.find_first_not_of(" \t", 1));
    functions.push_back({line, built});
  }
  return functions;
}

}  // namespace tarnok_test

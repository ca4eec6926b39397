// A build of the library loaded with dlopen, for benchmarks that run two builds side by
// side in one process: the library opened on its own (RTLD_LOCAL), and its exports looked
// up by name. A library or export that is missing ends the benchmark (exit status 2).
#pragma once
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace norvane::bench {

inline void* open_library(const std::string& path) {
  void* so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    std::exit(2);
  }
  return so;
}

template <class F>
void bind_export(void* so, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(so, name));
  if (f == nullptr) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(2);
  }
}

}  // namespace norvane::bench

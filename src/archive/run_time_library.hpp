// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A C library opened when first needed rather than with the program: libpq and libcurl bring
// TLS, Kerberos and LDAP libraries that every decode would otherwise load at start-up.

#include <dlfcn.h>

#include <string>

#include "archive/archive.hpp"

namespace novarik {

// Never closed: the functions taken from it are kept for the program's life.
class RunTimeLibrary {
  public:
    // Throws ArchiveError naming the library and `package`, which provides it.
    RunTimeLibrary(const char* name, const char* package) : name_(name) {
        handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw ArchiveError(name,
                               std::string(::dlerror()) + " (needs the " + package + " package)");
    }
    // Throws ArchiveError when the library lacks the function.
    template <typename F>
    void Load(F& f, const char* function) const {
        f = reinterpret_cast<F>(::dlsym(handle_, function));
        if (f == nullptr) throw ArchiveError(name_, std::string("lacks ") + function);
    }

  private:
    const char* name_;
    void* handle_;
};

}  // namespace novarik

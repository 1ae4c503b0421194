// Names: interned str objects for texts written in the source, like the
// constants of a code object. Each text (or tuple of texts) gets a slot
// number when the extension is loaded; the objects themselves belong to
// one interpreter and live in the state of the module instance running in
// it (module.hpp), so no Python object is shared between interpreters.
//
// Code reaches the table from the object being called, never from the
// thread: RT_NAME(f, acquire) is the str "acquire" of the function f's
// module state. `f` is anything names_of() accepts: a Names, a Function, a
// ModuleState, a ModuleBody.
#pragma once

#include "runtime/ref.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace rt {

// The slot table of one module state. Helpers that need names take a
// Names; pass them whatever you reach the state through (a Function, a
// ModuleState), as RT_NAME takes it.
class Names;
inline Names names_of(Names names);

class Names {
  public:
    explicit Names(PyObject* const* table) : table_(table) {}
    template <class From>
        requires(!std::is_same_v<std::remove_cvref_t<From>, Names>)
    Names(const From& from) : Names(names_of(from)) {}  // NOLINT: implicit by design
    PyObject* operator[](int slot) const { return table_[slot]; }

  private:
    PyObject* const* table_;
};
inline Names names_of(Names names) { return names; }

namespace detail {

template <size_t N>
struct Text {
    char chars[N];
    consteval Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
};

// Numbered from 0 in the order the extension's static initialisation
// registers them (single-threaded, under the loader's lock); read-only
// afterwards.
int register_string(const char* text);
int register_string_tuple(std::initializer_list<const char*> texts);

// One str per slot, or a tuple of str; made by each module state.
struct Constant {
    const char* text;
    std::vector<const char*> members;  // empty for a str
};
size_t constant_count();
const Constant& constant_at(size_t slot);

template <Text T>
struct StringSlot {
    static inline const int slot = register_string(T.chars);
};
template <Text... T>
struct StringTupleSlot {
    static inline const int slot = register_string_tuple({T.chars...});
};

}  // namespace detail

}  // namespace rt

// RT_NAME(f, acquire) is the interned str "acquire"; RT_STR(f, "...") for
// any text; RT_KWNAMES(f, "block", "timeout") the tuple of names a
// vectorcall takes.
#define RT_STR(from, text) \
    (::rt::names_of(from)[::rt::detail::StringSlot<::rt::detail::Text{text}>::slot])
#define RT_NAME(from, identifier) RT_STR(from, #identifier)
#define RT_KWNAMES(from, ...) (::rt::names_of(from)[::rt::detail::StringTupleSlot<__VA_ARGS__>::slot])

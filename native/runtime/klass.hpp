// Class statements, executed the way the interpreter executes them: the
// metaclass and namespace chosen by types.prepare_class, members set in
// definition order, the class made by calling the metaclass.
#pragma once

#include "runtime/flow.hpp"
#include "runtime/function.hpp"

#include <set>
#include <source_location>
#include <string>

namespace rt {

class ModuleBody;

// A class statement: `class name(*bases): doc; members...`.
class ClassBuilder {
  public:
    // Executed in the module body `body`: its state makes the methods, its
    // globals are theirs.
    // `where` is the class statement's place, its __firstlineno__.
    ClassBuilder(const ModuleBody& body, const char* name, std::initializer_list<Borrowed> bases, const char* doc,
                 std::source_location where = std::source_location::current());

    // A plain function member (`def name(...)` in the body).
    void method(const FuncDef& def);
    void classmethod(const FuncDef& def);
    void staticmethod(const FuncDef& def);
    void property(const FuncDef& getter);
    // Any other `name = value` in the body.
    void set(const char* name, Borrowed value);

    // metaclass(name, bases, namespace)
    Ref build();

  private:
    Ref function(const FuncDef& def);
    void record_stores(const FuncDef& def);

    ModuleState& state_;
    PyObject* globals_;  // borrowed from the module being executed
    Ref name_;
    Ref bases_;
    Ref metaclass_;
    Ref namespace_;
    std::vector<Ref> needs_class_;
    std::set<std::string> static_attributes_;
};

// `type_new(cls, name, bases, attrs)`, called from the body of f, where
// type_new is the __new__ super() found. type.__new__ gives a namespace
// without __module__ the __name__ of the globals of the Python code calling
// it, and f has no frame to be found: when type_new is type.__new__ itself,
// it gets a copy of attrs to which f's globals lend that name, so the class
// belongs to f's module as it would to the module of the def f stands for.
// type.__new__ copies the namespace anyway; the caller's object is never
// written. Any other __new__ gets attrs as they are, and calls type.__new__
// from a frame of its own.
Ref type_new_in(const Function& f, Borrowed type_new, Borrowed cls, Borrowed name, Borrowed bases, Borrowed attrs);

}  // namespace rt

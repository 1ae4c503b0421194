#include "runtime/module.hpp"
namespace { void fanrun_body(rt::ModuleBody&) {} }
RT_MODULE(fanrun, fanrun_body)

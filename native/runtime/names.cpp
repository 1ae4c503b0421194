/*
 * Holds the process-wide list of name constants; a constant's index is its slot number.
 */
#include "runtime/names.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace rt::detail {

namespace {

std::vector<Constant>& registered() {
    // A function-local static exists before the first registration, whichever translation unit's
    // initialisation runs first.
    static std::vector<Constant> constants;
    return constants;
}

int add(Constant constant) {
    auto& constants = registered();
    for (size_t i = 0; i < constants.size(); i++) {
        const Constant& c = constants[i];
        // Only plain strings are merged: registering "acquire" twice gives one slot, while each
        // tuple gets a new one.
        if (c.members.empty() && constant.members.empty() && std::string_view(c.text) == constant.text)
            return static_cast<int>(i);
    }
    constants.push_back(std::move(constant));
    return static_cast<int>(constants.size() - 1);
}

}  // namespace

int register_string(const char* text) { return add({text, {}}); }

int register_string_tuple(std::initializer_list<const char*> texts) { return add({"", texts}); }

size_t constant_count() { return registered().size(); }

const Constant& constant_at(size_t slot) { return registered()[slot]; }

}  // namespace rt::detail

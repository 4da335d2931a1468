// Open attributes for the benchmarks that open whole connections.
#ifndef FPDBENCH_ATTRS_H
#define FPDBENCH_ATTRS_H

#include "fpdconn/FpdConnection.h"

#include <cstdint>
#include <cstring>

namespace fpdbench {

inline FpdAttr Text(int32_t id, const char* t) {
    FpdAttr a{};
    a.id = id;
    std::strncpy(a.text, t, sizeof a.text - 1);
    return a;
}

inline FpdAttr Num(int32_t id, int32_t v) {
    FpdAttr a{};
    a.id = id;
    a.value = v;
    return a;
}

}  // namespace fpdbench

#endif

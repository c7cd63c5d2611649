#include "base/random.h"

#include <random>

namespace brindlex {
namespace {

struct SecureRandom : FastRandom {
  result_type operator()() const { return LoadLittle<uint64_t>(RandomArray<sizeof(uint64_t)>()); }
};

uint64_t Below(uint64_t bound, auto generator) {
  CHECK(bound > 0);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(generator);
}

}  // namespace

uint64_t SecureRandomBelow(uint64_t bound) { return Below(bound, SecureRandom()); }

FastRandom::result_type FastRandom::operator()() const {
  thread_local std::mt19937_64 generator(SecureRandom{}());
  return generator();
}

uint64_t RandomBelow(uint64_t bound) { return Below(bound, FastRandom()); }

}  // namespace brindlex

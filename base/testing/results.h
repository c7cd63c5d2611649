#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace brindlex {

template <typename T>
::testing::AssertionResult Succeeded(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().text();
}

// The text of a failure; empty for a success.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result ? "" : result.error().text();
}

// The value of a result that the test cannot do without.
template <typename T>
T Must(Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result) Panic(result.error().text(), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace brindlex

#define EXPECT_OK(...) EXPECT_TRUE(::brindlex::Succeeded(__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_TRUE(::brindlex::Succeeded(__VA_ARGS__))

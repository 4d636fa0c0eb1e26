#pragma once
// StorageResult<T>: what a fallible operation of the core returns, the value or the error.
#include <expected>

#include "base/storage_error.h"

namespace vm {

template <class T>
using StorageResult = std::expected<T, StorageError>;

}  // namespace vm

#pragma once
// The strict JSON codec of the record library: the pull reader, the compact writer, the
// value codecs, record tables, enums and the generic Value. Record headers include this.
#include "api_types/json/codec.h"   // IWYU pragma: export
#include "api_types/json/error.h"   // IWYU pragma: export
#include "api_types/json/record.h"  // IWYU pragma: export
#include "api_types/json/tagged.h"  // IWYU pragma: export
#include "api_types/json/value.h"   // IWYU pragma: export

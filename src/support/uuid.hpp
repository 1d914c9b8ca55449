#pragma once
// Random version-4 UUIDs from the system's random generator.

#include <string>

namespace quillbrook::support {

// 32 lower-case hexadecimal digits, no hyphens (version and variant bits set).
std::string random_uuid_simple();

}  // namespace quillbrook::support

#pragma once

#include <string>
#include <string_view>

// Why `name` cannot name an array in a kernel (its sampler uniform is the name
// itself, its scale uniform the name followed by "Scale"), or an empty text
// when it can.
std::string nameError(std::string_view name);

// Why `body` cannot be a kernel body (it never writes gl_FragColor or
// gl_FragData outside comments, so the result would be leftover memory), or
// an empty text when it can.
std::string bodyError(std::string_view body);

#pragma once

#include <string>
#include <string_view>
#include <vector>

// Why `name` cannot name an array in a kernel (its sampler uniform is the name
// itself, its scale uniform the name followed by "Scale"), or a parameter,
// or an empty text when it can. `what` names it in the message.
std::string nameError(std::string_view name, std::string_view what = "array");

// Why `body` cannot be the body of a kernel with these outputs (none: one
// result, as a map's), or an empty text when it can: it never writes
// gl_FragColor, gl_FragData or an out_NAME outside comments, so the result
// would be leftover memory, or it writes gl_FragData[i] (a literal index)
// past the last output.
std::string bodyError(std::string_view body, const std::vector<std::string>& outputs = {});

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

/// `text` as XML character data or an attribute value, in ASCII: markup
/// escaped, other characters as references, what no XML may carry as '?',
/// and so are line ends and tabs unless `keep_lines` (character data).
std::string XmlText(std::string_view text, bool keep_lines = false);

using Attributes = std::vector<std::pair<std::string_view, std::string>>;

/// An element's start tag (ended by `end`), its values escaped.
std::string Tag(std::string_view name, const Attributes& attributes, std::string_view end = "/>\n");

}  // namespace soak

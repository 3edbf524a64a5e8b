#pragma once

// The little XML an object store answers with (listings, upload ids, error
// documents): elements found by name, their text with entities decoded. No
// namespaces, no validation: enough for documents of known shape.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/text.hpp"

namespace zun::objstore {

// The raw content of each <name>...</name> element (also <name attr="...">
// and <name/>), in document order; nested elements of the same name are not
// expected.
std::vector<std::string_view> Elements(std::string_view xml, std::string_view name);

// The decoded text of the first <name> element, if there is one.
std::optional<std::string> ElementText(std::string_view xml, std::string_view name);

// Decodes &amp; &lt; &gt; &quot; &apos; and numeric character references.
std::string XmlDecode(std::string_view text);

// Escapes & < > " ' for element text.
using host::XmlEscape;

}  // namespace zun::objstore

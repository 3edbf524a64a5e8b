// libFuzzer target for the configuration readers: zun.yaml, zuns.yaml and
// odoo.conf texts. Besides crashes and sanitizer reports it checks that an
// accepted zun.yaml or zuns.yaml survives a write and a read unchanged.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/odooconf.hpp"
#include "config/templates.hpp"
#include "config/zunconf.hpp"
#include "config/zunsconf.hpp"

namespace zun::config::detail {
// The real templates are generated at build time; these readers need none.
std::map<std::string, std::string, std::less<>> embeddedTemplates() { return {}; }
}  // namespace zun::config::detail

namespace {

template <class Conf>
void roundTrip(std::string_view text) {
    std::optional<Conf> first;
    if (!zun::config::DecodeYAMLText("fuzz.yaml", text, first) || !first) return;
    auto encoded = zun::config::EncodeYAML(*first);
    if (!encoded) return;
    std::optional<Conf> second;
    if (!zun::config::DecodeYAMLText("fuzz.yaml", *encoded, second) || !second) std::abort();
    auto again = zun::config::EncodeYAML(*second);
    if (!again || *again != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: roundTrip<zun::config::ZunConf>(text); break;
        case 1: roundTrip<zun::config::ZunsConf>(text); break;
        default: (void)zun::config::ParseOdooConfText(text); break;
    }
    return 0;
}

// Input: one byte choosing the reply reader, then the reply body. Every reader must
// answer a record or nothing for any bytes, and a list it accepts must survive
// writing back out as the page receives it.
#include "fuzz.hpp"

#include "gallery.hpp"
#include "selection.hpp"
#include "service/reply.hpp"

#include <cstdlib>
#include <string_view>

std::size_t orrisdune_fuzz_variants() {
    return 3;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        static_cast<void>(orrisdune::service::decode_create_gallery(body));
        break;
    case 1:
        if (auto galleries = orrisdune::service::decode_gallery_list(body))
            for (const auto& g : *galleries)
                static_cast<void>(orrisdune::to_json(g).dump(
                    -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        break;
    case 2:
        if (auto photos = orrisdune::service::decode_selections(body))
            for (const auto& p : *photos)
                static_cast<void>(orrisdune::to_json(p).dump(
                    -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        break;
    }
    return 0;
}

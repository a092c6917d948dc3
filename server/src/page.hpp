#pragma once

namespace httplib {
class Server;
}

namespace gallery {

class Store;

// The public side: /g/{accessToken} and what its page loads and sends, and /assets/.
void install_public_routes(httplib::Server& server, Store& store);

} // namespace gallery

#pragma once

// One client connection: the loop that reads requests and writes their replies, one after
// another, until either side closes. It does the I/O and the order of steps; the request's bytes
// are read by request_parser, routed by router, and the reply's bytes made by reply.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vedur {
class Logger;
}

namespace vedur::api {

class Router;
class ConnectionRoom;

using ServerSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Starts serving a connection on the socket's executor and returns at once; the connection
// lives until either side ends it. Never throws: every failure ends the connection, and
// failures of a handler are logged. Its fixed cost must have been charged to `room`'s share
// (or any other), which gets it back when the connection ends; false, when it could not be
// started, and the caller keeps the charge. `room` is that of the socket's thread.
bool serveConnection(ServerSocket socket, const Router& router, Logger& log, ConnectionRoom& room);

}  // namespace vedur::api

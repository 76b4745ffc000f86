// Boost.Asio (with its TLS layer) and Beast compiled once for the whole tree.
// Every file is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (see CMakeLists.txt), so the libraries'
// non-template code lives here instead of in each file that includes them:
// about half the compiler time of a websocket client's file.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

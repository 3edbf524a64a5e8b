// The compiled parts of Asio and Beast, built once here (the library is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION). Asio's SSL part is in tls.cpp.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

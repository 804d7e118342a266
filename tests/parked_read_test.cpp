// Which parked read a build makes: the reactor's operation only on the I/O library release it
// was written against, and never when the build asks for the public path. The wire tests then
// cover whichever it is; the public-io preset makes sure the fallback is among them.

#include "api/server/parked_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/version.hpp>

namespace vedur::api {
namespace {

TEST(ParkedReadTest, UsesTheReactorOnlyWhereTheBuildAllowsIt) {
#if defined(VEDUR_PUBLIC_ASIO_ONLY) || BOOST_ASIO_VERSION != 102600
  EXPECT_FALSE(kParkedReadInReactor);
#elif defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  EXPECT_TRUE(kParkedReadInReactor);
#else
  EXPECT_FALSE(kParkedReadInReactor);
#endif
}

}  // namespace
}  // namespace vedur::api

#pragma once
// Heavy headers parsed once per target.
#include <boost/asio.hpp>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/state/live_tables.hpp"

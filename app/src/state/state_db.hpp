#pragma once
// The active space's state database: a shared handle on one connection.

#include <memory>

namespace lodera::state {

class StateDb {
public:
  StateDb() = default;

private:
  struct Connection;
  std::shared_ptr<Connection> m_connection;
};

} // namespace lodera::state

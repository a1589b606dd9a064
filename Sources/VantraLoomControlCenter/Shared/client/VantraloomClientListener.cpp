#include "Shared/client/VantraloomClientListener.h"

namespace vl {

VantraloomClientListener::VantraloomClientListener() : m_anchor(std::make_shared<Anchor>(Anchor{this})) {}

VantraloomClientListener::~VantraloomClientListener() = default;

} // namespace vl

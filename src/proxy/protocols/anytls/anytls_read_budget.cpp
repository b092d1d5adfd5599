#include "proxy/protocols/anytls/anytls_read_budget.hpp"

namespace korvane::proxy {

FrameData AnytlsReadBudget::charge(FrameData data) const {
    if (data.empty()) return data;
    const size_t n = data.size();
    held_->add(n);
    // The deleter keeps the bytes alive and gives their count back when the last copy goes.
    std::shared_ptr<const void> counted(data.data(), [held = held_, owner = data.owner(), n](const void*) { held->remove(n); });
    return {std::move(counted), data.data(), n};
}

}  // namespace korvane::proxy

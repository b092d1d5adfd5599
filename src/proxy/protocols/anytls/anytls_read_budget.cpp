#include "proxy/protocols/anytls/anytls_read_budget.hpp"

namespace korvane::proxy {

FrameData AnytlsReadBudget::charge(FrameData data) const {
    if (!data || data->empty()) return data;
    const size_t n = data->size();
    held_->add(n);
    const std::vector<uint8_t>* bytes = data.get();
    // The deleter keeps the bytes alive and gives their count back when the last copy goes.
    return FrameData(bytes, [held = held_, data = std::move(data), n](const std::vector<uint8_t>*) { held->remove(n); });
}

}  // namespace korvane::proxy

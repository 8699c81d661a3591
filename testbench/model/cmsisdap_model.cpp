#include "model/cmsisdap_model.h"

namespace pavix_bench {

std::vector<answer> cmsisdap_model::answersFor(const bytes& request, const origin& from) {
    if (from.what == origin::kind::serial || request.empty() || m_handlers.count(request[0]))
        return generic_model::answersFor(request, from);
    // Debug firmware only: a vendor command goes unanswered, so the host times out.
    if (!cmsisdap_responder::isCommand(request[0])) return {};
    auto a = m_dap.answer(request);
    if (!a) return {};
    return {answer::data(std::move(*a))};
}

}  // namespace pavix_bench

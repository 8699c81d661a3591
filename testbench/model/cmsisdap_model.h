#pragma once

#include "model/cmsisdap_responder.h"
#include "model/generic_model.h"

namespace pavix_bench {

// Firmware that is nothing but a CMSIS-DAP debug unit (a second-generation probe running
// CMSIS-DAP firmware): codes below 0x7F go to its responder; vendor commands get no answer
// (this firmware has none). Scripted faults, `reply` and `on` apply as for every
// generic_model. Thread-safe.
class cmsisdap_model : public generic_model {
public:
    cmsisdap_responder& dap() { return m_dap; }

protected:
    std::vector<answer> answersFor(const bytes& request, const origin& from) override;

private:
    cmsisdap_responder m_dap;
};

}  // namespace pavix_bench

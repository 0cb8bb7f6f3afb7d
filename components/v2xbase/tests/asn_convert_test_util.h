#pragma once
// Shared by the conversion tests of both standards.

#include "asn1rt/asn1rt.h"
#include "cryptofunction/crypto_types.h"

namespace asn_test {

// Each point form with the alternative of EccP256CurvePoint/EccP384CurvePoint that carries it.
struct FormRow {
    kovra::EccCurvePointForm form;
    OSUINT32 alternative;
};
inline const FormRow kForms[] = {{kovra::EccCurvePointForm::X_ONLY, 1},
                                 {kovra::EccCurvePointForm::COMPRESSED_Y_0, 3},
                                 {kovra::EccCurvePointForm::COMPRESSED_Y_1, 4},
                                 {kovra::EccCurvePointForm::UNCOMPRESSED, 5}};

}  // namespace asn_test

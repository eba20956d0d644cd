#pragma once
// How one ledger record moves units and cash. Shared by assets and groups so both apply the
// same sign and fee rules.

#include "storage/records.h"

namespace quillbrook {

struct TradeFlow {
    double quantity = 0.0;  // signed: only "SELL" reverses the sign
    double price = 0.0;     // fees folded into the unit price
    double cashflow = 0.0;  // negative when the investor pays, positive when paid
};

// A purchase of n at P with fee F costs n*P + F (price P + F/n); a sale of n brings n*P - F
// (price P - F/n). A zero-quantity trade keeps its bare price, so its fee plays no part.
inline TradeFlow trade_flow(const TradeRecord& trade) {
    TradeFlow f;
    f.quantity = trade.type == "SELL" ? -trade.quantity : trade.quantity;
    if (f.quantity > 0.0)
        f.price = trade.price + trade.fees / f.quantity;
    else if (f.quantity < 0.0)
        f.price = trade.price - trade.fees / -f.quantity;
    else
        f.price = trade.price;
    f.cashflow = -f.quantity * f.price;
    return f;
}

}  // namespace quillbrook

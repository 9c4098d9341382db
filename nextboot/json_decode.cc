#include "nextboot/json_decode.h"

namespace nextboot {

Error decodeConfig(Reader&, std::unique_ptr<Config>*) { return Error("JSON reader not built yet"); }
Error decodeConfig(std::string_view, std::unique_ptr<Config>*) { return Error("JSON reader not built yet"); }

}  // namespace nextboot

#include "internal/app/bll/pre_data.h"

namespace morvath::app::bll {

PreData::PreData(std::shared_ptr<model::PreData> model, std::shared_ptr<mq::MQ> mq,
                 std::shared_ptr<api::Client> api_client)
    : PreDataModel(std::move(model)), Mq(std::move(mq)), APIClient(std::move(api_client)) {}

PreData::~PreData() { tasks_.Shutdown(); }

}  // namespace morvath::app::bll

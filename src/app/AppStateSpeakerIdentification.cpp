// The services of speaker identification that the application state holds: the pending
// confirmations and the analysis of stored sessions.
#include "app/AppState.h"

#include "core/speakers/NeuralDiarizationService.h"
#include "core/speakers/SessionDiarizationService.h"
#include "core/speakers/SpeakerLabelingService.h"
#include "platform/Logger.h"

namespace orvella {

std::shared_ptr<const SessionDiarizationServiceProtocol> AppState::diarizationService() const
{
    auto labeling = std::make_shared<core::SpeakerLabelingService>(nullptr, 0.72f);
    std::shared_ptr<core::SpeakerTurnFinding> turnFinder;
    if (const auto model = core::NeuralDiarizationService::bundledSegmentationModelURL())
        turnFinder = std::make_shared<core::NeuralDiarizationService>(model->toString());
    else
        Logger(QStringLiteral("AppState")).error(QStringLiteral("No segmentation model is bundled; falling back to transcript boundaries"));
    return std::make_shared<core::SessionDiarizationService>(m_audioPlaybackProvider, std::move(labeling),
                                                             std::move(turnFinder), m_speakerMatchingService);
}

} // namespace orvella

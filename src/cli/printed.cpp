#include "cli/printed.hpp"

#include <memory>

#include "project/context.hpp"
#include "project/incus_client.hpp"
#include "ui/elapsed.hpp"
#include "ui/style.hpp"

namespace zun::cli {

project::Progress PrintedProgress() {
    // A wait's counting line, ended by the next line or when the last copy
    // of the callback goes.
    auto waiting = std::make_shared<std::unique_ptr<ui::ElapsedLine>>();
    return [waiting](project::LineKind kind, const std::string& line) {
        waiting->reset();
        switch (kind) {
            case project::LineKind::Step: ui::Step.Println(line); break;
            case project::LineKind::SubStep: ui::SubStep.Println(line); break;
            case project::LineKind::Info: ui::Info.Println(line); break;
            case project::LineKind::Warning: ui::Warning.Println(line); break;
            case project::LineKind::Wait: *waiting = std::make_unique<ui::ElapsedLine>(line); break;
        }
    };
}

incus::Client NewIncusClient(const config::ZunIncus& incus) {
    incus::Client client(project::DaemonSettings(incus));
    if (client.UnsupportedType()) ui::Warning.Println("Unsupported incus type");
    return client;
}

Status SetInstanceState(incus::Client& client, incus::Instance& instance, std::string_view action,
                        incus::Shutdown shutdown) {
    return project::SetInstanceState(client, instance, action, PrintedProgress(), shutdown);
}

}  // namespace zun::cli

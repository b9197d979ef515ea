#include "desktop/texts/texts.hpp"

namespace skyloom {
namespace {

constexpr Texts EN{
    .title = "Skyloom",
    .app_name = "Skyloom",
    .setup_prompt = "Confirm your server to get started",
    .server_url_label = "Server URL",
    .edit = "Edit",
    .connect = "Connect",
    .checking = "\u27F3 Checking for updates...",
    .downloading = "Downloading orvo-cli... {pct}%",
    .version_line = "Version {v}",
    .ready_to_pair = "Ready to pair",
    .pair_prompt = "Connect this device to your Skyloom account",
    .pair_button = "Pair this device",
    .pair_connecting = "\u27F3 Connecting...",
    .confirm_in_browser = "Confirm in your browser",
    .pair_instructions = "Click below to open the pairing page, then approve this device.",
    .open_pairing_page = "Open pairing page",
    .no_browser = "No browser could be opened. Copy the address below into one.",
    .copy = "Copy",
    .waiting_confirmation = "Waiting for confirmation...",
    .retry = "Retry",
    .running = "Running",
    .stopped = "Stopped",
    .connected = "Connected",
    .connecting = "Connecting\u2026",
    .stop = "\u25A0 Stop",
    .start = "\u25B6 Start",
    .check_updates = "Check Updates",
    .update_required = "Update required",
    .update_available = "Update available",
    .download_update = "Download Update",
    .welcome = "Welcome to Skyloom",
    .no_client = "No client installed yet.",
    .version_ready = "Version {v} is ready to download.",
    .download_install = "\u2B07 Download & Install",
    .err_no_agent = "No orvo-cli installed",
    .err_agent_not_found = "orvo-cli not found: {path}",
    .err_pair_failed = "Failed to start pairing: {e}",
    .err_exe_not_found = "Binary not found: {path}",
    .err_launch_failed = "Launch failed: {e}",
    .err_data_folder = "The data folder {path} is not safe to use: {e}",
    .error_title = "Something went wrong",
    .restart_to = "Restart to v{v}",
    .restart_notice = "Update installed \u2014 running v{old}, restart to apply v{new}.",
    .continue_offline = "Continue",
    .agent_ended = "Ended: {reason}",
    .exit_status = "exit status {n}",
    .exit_signal = "signal {n}",
    .restarting_in = "restarting in {s} s",
    .gave_up = "not restarted after 5 ends in 10 minutes",
    .rolled_back = "v{new} did not start \u2014 v{old} runs again.",
    .language = "Language",
    .pairing_address = "Pairing page address",
};

constexpr Texts ZH{
    .title = "Skyloom 岚雀",
    .app_name = "Skyloom",
    .setup_prompt = "确认服务器地址以开始使用",
    .server_url_label = "服务器地址",
    .edit = "编辑",
    .connect = "连接",
    .checking = "\u27F3 正在检查更新...",
    .downloading = "正在下载 orvo-cli... {pct}%",
    .version_line = "版本 {v}",
    .ready_to_pair = "准备配对",
    .pair_prompt = "将此设备连接到你的 Skyloom 账户",
    .pair_button = "配对此设备",
    .pair_connecting = "\u27F3 正在连接...",
    .confirm_in_browser = "请在浏览器中确认",
    .pair_instructions = "点击下方打开配对页面\uFF0C然后批准此设备\u3002",
    .open_pairing_page = "打开配对页面",
    .no_browser = "无法打开浏览器\u3002请复制下方地址到浏览器中打开\u3002",
    .copy = "复制",
    .waiting_confirmation = "等待确认...",
    .retry = "重试",
    .running = "运行中",
    .stopped = "已停止",
    .connected = "已连接",
    .connecting = "连接中\u2026",
    .stop = "\u25A0 停止",
    .start = "\u25B6 启动",
    .check_updates = "检查更新",
    .update_required = "需要更新",
    .update_available = "有可用更新",
    .download_update = "下载更新",
    .welcome = "欢迎使用 Skyloom",
    .no_client = "尚未安装客户端\u3002",
    .version_ready = "版本 {v} 已可下载\u3002",
    .download_install = "\u2B07 下载并安装",
    .err_no_agent = "未安装 orvo-cli",
    .err_agent_not_found = "未找到 orvo-cli\uFF1A{path}",
    .err_pair_failed = "启动配对失败\uFF1A{e}",
    .err_exe_not_found = "未找到程序文件\uFF1A{path}",
    .err_launch_failed = "启动失败\uFF1A{e}",
    .err_data_folder = "数据文件夹 {path} 无法安全使用\uFF1A{e}",
    .error_title = "出错了",
    .restart_to = "重启到 v{v}",
    .restart_notice = "新版本已安装 \u2014 当前运行 v{old}\uFF0C重启以应用 v{new}\u3002",
    .continue_offline = "继续",
    .agent_ended = "已退出\uFF1A{reason}",
    .exit_status = "退出码 {n}",
    .exit_signal = "信号 {n}",
    .restarting_in = "{s} 秒后重启",
    .gave_up = "10 分钟内退出 5 次\uFF0C不再重启",
    .rolled_back = "v{new} 未能启动 \u2014 已恢复运行 v{old}\u3002",
    .language = "语言",
    .pairing_address = "配对页面地址",
};

}  // namespace

const Texts& texts(Lang lang) {
    return lang == Lang::Zh ? ZH : EN;
}

std::string_view display_name(Lang lang) {
    return lang == Lang::Zh ? "中文" : "English";
}

std::string fill(std::string_view text, std::string_view token, std::string_view value) {
    std::string out;
    if (token.empty()) return std::string(text);  // nothing to find; avoids an endless loop
    std::size_t from = 0;
    for (std::size_t at = text.find(token); at != std::string_view::npos;
         at = text.find(token, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + token.size();
    }
    out.append(text, from);
    return out;
}

}  // namespace skyloom

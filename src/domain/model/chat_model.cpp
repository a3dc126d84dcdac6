#include "domain/model/chat_model.hpp"

#include <deque>

namespace vq {

namespace {

// The source travels in the frame by value: the stream handle may be moved while a poll runs.
rt::Task<std::optional<ModelStreamItem>> poll(std::shared_ptr<ModelStreamSource> source) {
  if (!source) co_return std::nullopt;
  co_return co_await source->next();
}

class PrependedSource final : public ModelStreamSource {
 public:
  PrependedSource(ModelStreamItem first, ModelStream rest) : first_(std::move(first)), rest_(std::move(rest)) {}

  rt::Task<std::optional<ModelStreamItem>> next() override {
    if (first_) {
      std::optional<ModelStreamItem> item = std::move(first_);
      first_.reset();
      co_return item;
    }
    co_return co_await rest_.next();
  }

 private:
  std::optional<ModelStreamItem> first_;
  ModelStream rest_;
};

class FixedSource final : public ModelStreamSource {
 public:
  explicit FixedSource(std::vector<ModelStreamItem> items) : items_(std::make_move_iterator(items.begin()),
                                                                    std::make_move_iterator(items.end())) {}

  rt::Task<std::optional<ModelStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    std::optional<ModelStreamItem> item(std::move(items_.front()));
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<ModelStreamItem> items_;
};

}  // namespace

rt::Task<std::optional<ModelStreamItem>> ModelStream::next() { return poll(source_); }

ModelStream ModelStream::prepend(ModelStreamItem first, ModelStream rest) {
  return ModelStream(std::make_shared<PrependedSource>(std::move(first), std::move(rest)));
}

ModelStream ModelStream::of(std::vector<ModelStreamItem> items) {
  return ModelStream(std::make_shared<FixedSource>(std::move(items)));
}

rt::Task<std::vector<ModelStreamItem>> collect_model_stream(ModelStream stream) {
  std::vector<ModelStreamItem> items;
  while (auto item = co_await stream.next()) items.push_back(std::move(*item));
  co_return items;
}

}  // namespace vq

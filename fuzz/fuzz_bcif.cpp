// The BinaryCIF reader: any bytes give tables and diagnostics, never a crash, a read out of
// bounds or an allocation past the file's budget. Every exported table is a valid Arrow batch
// (checked in full, UTF-8 included) whose every column is as long as its rows, with `block`
// and `frame` first; every diagnostic has a kind and a message.
#include <cstddef>
#include <cstdint>
#include <nanoarrow/nanoarrow.hpp>
#include <string_view>

#include "bcif/bcif_tables.hpp"
#include "fuzz_common.hpp"

using namespace tessrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  // Nothing but running out of memory may throw (and the budget keeps that away).
  bcif::BcifTables tables =
      bcif::read_bcif_tables(bytes, size % 7 == 0 ? 3 : DiagnosticLog::kUnlimited);
  FUZZ_CHECK(tables.names.size() == tables.streams.size());
  for (const ParseDiagnostic& d : tables.errors) {
    FUZZ_CHECK(!d.message.empty());
    FUZZ_CHECK(d.error_type == kLexical || d.error_type == kSyntactic || d.error_type == kSemantic);
  }
  for (nanoarrow::UniqueArrayStream& stream : tables.streams) {
    nanoarrow::UniqueSchema schema;
    nanoarrow::UniqueArray array;
    FUZZ_CHECK(stream->get_schema(stream.get(), schema.get()) == 0);
    FUZZ_CHECK(stream->get_next(stream.get(), array.get()) == 0 && array->release != nullptr);
    nanoarrow::UniqueArrayView view;
    ArrowError error{};
    FUZZ_CHECK(ArrowArrayViewInitFromSchema(view.get(), schema.get(), &error) == 0);
    FUZZ_CHECK(ArrowArrayViewSetArray(view.get(), array.get(), &error) == 0);
    FUZZ_CHECK(ArrowArrayViewValidate(view.get(), NANOARROW_VALIDATION_LEVEL_FULL, &error) == 0);
    FUZZ_CHECK(schema->n_children >= 2);
    FUZZ_CHECK(std::string_view(schema->children[0]->name) == "block");
    FUZZ_CHECK(std::string_view(schema->children[1]->name) == "frame");
    FUZZ_CHECK(array->children[1]->null_count == array->length);
    for (std::int64_t c = 0; c < array->n_children; ++c) {
      FUZZ_CHECK(array->children[c]->length == array->length);
    }
  }
  return 0;
}

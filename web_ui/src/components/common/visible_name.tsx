// A name drawn so that it reads as what it is: hidden characters as marked tokens (see
// helpers/visible_name), the whole kept apart from the text around it so that a right-to-left
// run inside it cannot reorder what stands beside it.
import { For, createMemo } from "solid-js";
import { name_parts } from "../../helpers/visible_name";

export function VisibleName(props: { name: string; class?: string }) {
  const parts = createMemo(() => name_parts(props.name));
  return (
    <bdi dir="ltr" class={props.class ? `visible-name ${props.class}` : "visible-name"}>
      <For each={parts()}>
        {(p) =>
          p.hidden ? (
            <span class="hidden-char" title={p.code} data-code={p.code}>
              {p.text}
            </span>
          ) : (
            p.text
          )
        }
      </For>
    </bdi>
  );
}

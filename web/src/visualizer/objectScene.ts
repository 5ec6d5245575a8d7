// The object view's room, speakers, head and moving objects, drawn with
// three.js. Everything it creates is kept in one list so that closing the
// view gives every geometry, material, texture and the WebGL context back.

import {
  AdditiveBlending,
  BackSide,
  Box3,
  BoxGeometry,
  BufferAttribute,
  BufferGeometry,
  CanvasTexture,
  Color,
  CylinderGeometry,
  DirectionalLight,
  EdgesGeometry,
  GridHelper,
  Group,
  HemisphereLight,
  InstancedMesh,
  LineBasicMaterial,
  LineSegments,
  Mesh,
  MeshBasicMaterial,
  MeshStandardMaterial,
  Matrix4,
  Object3D,
  PerspectiveCamera,
  PlaneGeometry,
  Scene,
  SphereGeometry,
  Sprite,
  SpriteMaterial,
  Vector3,
  WebGLRenderer,
  type Material,
} from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import {
  admToScene,
  fitDistance,
  labelScale,
  objectName,
  objectPositionAt,
  pushTrail,
  zoomLimits,
  type AdmVisual,
  type Vec3,
} from '../lib/visualizer/objects';

export const TRAIL_POINTS = 128;

const SPEAKERS: [string, Vec3, number][] = [
  ['L', [-1, -1, 0], 0.18],
  ['R', [1, -1, 0], 0.18],
  ['C', [0, -1, 0], 0.32],
  ['LFE', [0, -1, 0], 0.08],
  ['Ls', [-1, 0, 0], 0.18],
  ['Rs', [1, 0, 0], 0.18],
  ['Lrs', [-1, 1, 0], 0.18],
  ['Rrs', [1, 1, 0], 0.18],
  ['Ltf', [-1, -1, 1], 0.18],
  ['Rtf', [1, -1, 1], 0.18],
  ['Ltr', [-1, 1, 1], 0.18],
  ['Rtr', [1, 1, 1], 0.18],
];

interface Disposable {
  dispose(): void;
}

interface Label {
  sprite: Sprite;
  height: number;
  aspect: number;
}

interface SceneObject {
  label: Label;
  /** This object's stretch of the shared trail buffer. */
  trail: Float32Array;
}

export class ObjectScene {
  readonly renderer: WebGLRenderer;
  private readonly scene = new Scene();
  private readonly camera: PerspectiveCamera;
  private readonly controls: OrbitControls;
  private readonly owned: Disposable[] = [];
  private readonly labels: Label[] = [];
  private objects: SceneObject[] = [];
  // One draw call for all spheres and one for all trails, however many objects.
  private spheres: InstancedMesh | null = null;
  private trailAttr: BufferAttribute | null = null;
  private readonly place = new Matrix4();
  private objectGroup = new Group();
  private objectOwned: Disposable[] = [];
  private data: AdmVisual | null = null;
  private head = new Group();
  private fitted = 1;
  private disposed = false;
  private labelsVisible = true;
  private readonly target = new Vector3(0, 0.35, 0);
  private readonly firstDirection: Vector3;

  constructor(container: HTMLElement, headUrl: string | null, onHeadError: (e: unknown) => void) {
    // Throws where the window cannot give a WebGL context; the caller says so.
    this.renderer = new WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.setClearColor(0x101418);
    this.scene.background = new Color(0x101418);
    const w = container.clientWidth || 920;
    const h = container.clientHeight || 720;
    this.renderer.setSize(w, h);
    this.renderer.domElement.classList.add('adm-canvas');
    container.appendChild(this.renderer.domElement);

    this.camera = new PerspectiveCamera(42, w / h, 0.1, 100);
    this.camera.position.set(-2.3, 2.2, 2.3);
    this.firstDirection = this.camera.position.clone().sub(this.target).normalize();
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.copy(this.target);
    // Reduced motion: the camera stops where the pointer leaves it, without gliding on.
    this.controls.enableDamping = !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    this.controls.dampingFactor = 0.08;
    this.controls.minPolarAngle = 0.05 * Math.PI;
    this.controls.maxPolarAngle = 0.49 * Math.PI;
    this.controls.minDistance = 1.6;
    this.controls.maxDistance = 7;
    this.fit(w / h);

    this.buildRoom();
    this.scene.add(this.objectGroup);
    this.scene.add(this.head);
    this.loadHead(headUrl, onHeadError);
  }

  get domElement(): HTMLCanvasElement {
    return this.renderer.domElement;
  }

  onControlsChange(fn: () => void): () => void {
    this.controls.addEventListener('change', fn);
    return () => this.controls.removeEventListener('change', fn);
  }

  private own<T extends Disposable>(d: T): T {
    this.owned.push(d);
    return d;
  }

  private fit(aspect: number): void {
    const distance = fitDistance(aspect);
    this.camera.position.copy(this.target).addScaledVector(this.firstDirection, distance);
    const lim = zoomLimits(distance);
    this.controls.minDistance = lim.min;
    this.controls.maxDistance = lim.max;
    this.fitted = distance;
    this.controls.update();
  }

  resize(w: number, h: number): void {
    if (!(w > 0) || !(h > 0)) return;
    this.renderer.setSize(w, h);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.fit(w / h);
  }

  private material<M extends Material>(m: M): M {
    return this.own(m);
  }

  private buildRoom(): void {
    const s = this.scene;
    s.add(new HemisphereLight(0xbcd4ec, 0x3a3530, 0.7));
    const sun = new DirectionalLight(0xffffff, 0.8);
    sun.position.set(2.4, 3.4, 2);
    s.add(sun);

    const box = this.own(new BoxGeometry(2, 1.1, 2));
    const edges = new LineSegments(
      this.own(new EdgesGeometry(box)),
      this.material(new LineBasicMaterial({ color: 0xa0b4c3, transparent: true, opacity: 0.4 })),
    );
    edges.position.y = 0.55;
    s.add(edges);
    const inner = new Mesh(box, this.material(new MeshBasicMaterial({ color: 0x8fa3ad, transparent: true, opacity: 0.1, side: BackSide, depthWrite: false })));
    inner.position.y = 0.55;
    s.add(inner);
    const upper = new Mesh(
      this.own(new BoxGeometry(2, 0.55, 2)),
      this.material(new MeshBasicMaterial({ color: 0xa4b6bf, transparent: true, opacity: 0.06, side: BackSide, depthWrite: false })),
    );
    upper.position.y = 0.825;
    s.add(upper);
    for (const [divisions, opacity] of [
      [4, 0.28],
      [20, 0.12],
    ]) {
      const grid = new GridHelper(2, divisions, 0x8fa3ad, 0x8fa3ad);
      const m = grid.material as LineBasicMaterial;
      m.transparent = true;
      m.opacity = opacity;
      this.own(grid.geometry);
      this.own(m);
      s.add(grid);
    }

    // The screen on the front wall, its frame and glow.
    const sh = 0.605;
    const sy = sh / 2 + (1.1 - sh) * 0.45;
    const plane = (w: number, h: number, m: Material, z: number) => {
      const mesh = new Mesh(this.own(new PlaneGeometry(w, h)), m);
      mesh.position.set(0, sy, z);
      s.add(mesh);
    };
    plane(1.2 + 0.24, sh + 0.24, this.material(new MeshBasicMaterial({ color: 0x35d0e0, transparent: true, opacity: 0.25, blending: AdditiveBlending, depthWrite: false })), -0.996);
    plane(1.2 + 0.024, sh + 0.024, this.material(new MeshBasicMaterial({ color: 0x35d0e0 })), -0.993);
    plane(1.2, sh, this.material(new MeshBasicMaterial({ color: 0xf4f7f9 })), -0.99);

    // The ear-height line along the side and back walls.
    const e = 0.995;
    const y = 0.605;
    const ear = this.own(new BufferGeometry());
    ear.setAttribute('position', new BufferAttribute(new Float32Array([-e, y, -e, -e, y, e, e, y, -e, e, y, e, -e, y, e, e, y, e]), 3));
    s.add(new LineSegments(ear, this.material(new LineBasicMaterial({ color: 0x35d0e0, transparent: true, opacity: 0.6 }))));

    const cube = this.own(new BoxGeometry(0.05, 0.05, 0.05));
    const speakerMat = this.material(new MeshStandardMaterial({ color: 0x6aa7d8 }));
    for (const [name, adm, offset] of SPEAKERS) {
      const p = admToScene(adm);
      const m = new Mesh(cube, speakerMat);
      m.position.set(p[0], p[1], p[2]);
      s.add(m);
      const l = this.label(name, 0.088, '#9fb4c4', this.owned);
      l.sprite.position.set(p[0], p[1] + offset, p[2]);
      s.add(l.sprite);
    }
  }

  private headMaterial(): MeshStandardMaterial {
    return this.material(new MeshStandardMaterial({ color: 0xcdd4dc, roughness: 0.85, metalness: 0 }));
  }

  private loadHead(url: string | null, onError: (e: unknown) => void): void {
    const substitute = () => {
      if (this.disposed) return;
      const m = this.headMaterial();
      const skull = new Mesh(this.own(new SphereGeometry(0.09, 24, 16)), m);
      skull.position.y = 0.2;
      const neck = new Mesh(this.own(new CylinderGeometry(0.045, 0.07, 0.1, 20)), m);
      neck.position.y = 0.105;
      const shoulders = new Mesh(this.own(new BoxGeometry(0.2, 0.06, 0.1)), m);
      shoulders.position.y = 0.05;
      const g = new Group();
      g.add(skull, neck, shoulders);
      g.rotation.y = Math.PI;
      this.head.add(g);
    };
    if (!url) {
      substitute();
      return;
    }
    new GLTFLoader().load(
      url,
      (gltf) => {
        const model = gltf.scene;
        const dropped: Disposable[] = [];
        model.traverse((o: Object3D) => {
          const mesh = o as Mesh;
          if (!mesh.isMesh) return;
          dropped.push(mesh.geometry);
          for (const m of Array.isArray(mesh.material) ? mesh.material : [mesh.material]) dropped.push(m);
        });
        // Arrived after the view closed: nothing of it stays.
        if (this.disposed) {
          for (const d of dropped) d.dispose();
          return;
        }
        const matte = this.headMaterial();
        model.traverse((o: Object3D) => {
          const mesh = o as Mesh;
          if (!mesh.isMesh) return;
          const old = mesh.material;
          for (const m of Array.isArray(old) ? old : [old]) m.dispose();
          mesh.material = matte;
          this.own(mesh.geometry);
        });
        const size = new Box3().setFromObject(model).getSize(new Vector3());
        model.scale.setScalar(size.x > 0 ? 0.32 / size.x : 0.2);
        model.updateMatrixWorld(true);
        const box = new Box3().setFromObject(model);
        const centre = box.getCenter(new Vector3());
        const holder = new Group();
        model.position.set(-centre.x, -box.min.y, -centre.z);
        holder.add(model);
        holder.rotation.y = Math.PI;
        this.head.add(holder);
      },
      undefined,
      (e) => {
        onError(e);
        substitute();
      },
    );
  }

  setHeadVisible(v: boolean): void {
    this.head.visible = v;
  }

  setLabelsVisible(v: boolean): void {
    this.labelsVisible = v;
    for (const o of this.objects) o.label.sprite.visible = v;
  }

  private label(text: string, height: number, colour: string, into: Disposable[]): Label {
    const c = document.createElement('canvas');
    const ctx = c.getContext('2d');
    const font = '600 48px system-ui, sans-serif';
    let width = 64;
    if (ctx) {
      ctx.font = font;
      width = Math.ceil(ctx.measureText(text).width) + 24;
    }
    c.width = width;
    c.height = 64;
    if (ctx) {
      ctx.font = font;
      ctx.fillStyle = colour;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(text, width / 2, 34);
    }
    const tex = new CanvasTexture(c);
    const mat = new SpriteMaterial({ map: tex, transparent: true, depthTest: false, depthWrite: false });
    into.push(tex, mat);
    const sprite = new Sprite(mat);
    sprite.renderOrder = 10;
    const l = { sprite, height, aspect: width / 64 };
    sprite.scale.set(height * l.aspect, height, 1);
    this.labels.push(l);
    return l;
  }

  private clearObjects(): void {
    this.scene.remove(this.objectGroup);
    for (const d of this.objectOwned) d.dispose();
    const gone = new Set(this.objects.map((o) => o.label));
    for (let i = this.labels.length - 1; i >= 0; i--) if (gone.has(this.labels[i])) this.labels.splice(i, 1);
    this.objectOwned = [];
    this.objects = [];
    this.spheres = null;
    this.trailAttr = null;
    this.objectGroup = new Group();
    this.scene.add(this.objectGroup);
  }

  setData(data: AdmVisual | null, labelsVisible: boolean): void {
    this.clearObjects();
    this.data = data;
    this.labelsVisible = labelsVisible;
    if (!data) return;
    const own = this.objectOwned;
    const geometry = new SphereGeometry(0.0315, 20, 16);
    const material = new MeshStandardMaterial({ color: 0x33cc33, emissive: 0x33cc33, emissiveIntensity: 0.35, roughness: 0.35, metalness: 0 });
    const trailMat = new LineBasicMaterial({ vertexColors: true, transparent: true, opacity: 0.425 });
    own.push(geometry, material, trailMat);
    const n = data.objects.length;
    const spheres = new InstancedMesh(geometry, material, n);
    const points = new Float32Array(n * TRAIL_POINTS * 3);
    const colours = new Float32Array(n * TRAIL_POINTS * 3);
    const index: number[] = [];
    data.objects.forEach((obj, i) => {
      const start = admToScene(objectPositionAt(data.times, data.positions, n, i, data.times[0] ?? 0) ?? [0, 0, 0]);
      spheres.setMatrixAt(i, this.place.makeTranslation(start[0], start[1], start[2]));
      const label = this.label(objectName(obj), 0.104, '#ffffff', own);
      label.sprite.visible = labelsVisible;
      label.sprite.position.set(start[0], start[1] + 0.16, start[2]);
      const first = i * TRAIL_POINTS;
      for (let k = 0; k < TRAIL_POINTS; k++) {
        points.set(start, (first + k) * 3);
        const f = k / (TRAIL_POINTS - 1);
        colours.set([0.2 * f, 0.8 * f, 0.2 * f], (first + k) * 3);
        if (k > 0) index.push(first + k - 1, first + k);
      }
      this.objectGroup.add(label.sprite);
      this.objects.push({ label, trail: points.subarray(first * 3, (first + TRAIL_POINTS) * 3) });
    });
    spheres.instanceMatrix.needsUpdate = true;
    const g = new BufferGeometry();
    this.trailAttr = new BufferAttribute(points, 3);
    g.setAttribute('position', this.trailAttr);
    g.setAttribute('color', new BufferAttribute(colours, 3));
    g.setIndex(index);
    own.push(g, spheres);
    this.spheres = spheres;
    const trails = new LineSegments(g, trailMat);
    // Their bounds move with the objects: never culled on a stale box.
    spheres.frustumCulled = false;
    trails.frustumCulled = false;
    this.objectGroup.add(spheres, trails);
  }

  /** Moves every object to the clock's time and draws; true while the camera still glides. */
  render(seconds: number): boolean {
    const data = this.data;
    if (data) {
      const n = data.objects.length;
      for (let i = 0; i < n; i++) {
        const o = this.objects[i];
        const p = objectPositionAt(data.times, data.positions, n, i, seconds);
        if (!p) continue;
        const s = admToScene(p);
        this.spheres?.setMatrixAt(i, this.place.makeTranslation(s[0], s[1], s[2]));
        o.label.sprite.position.set(s[0], s[1] + 0.16, s[2]);
        pushTrail(o.trail, s);
      }
      if (this.spheres) this.spheres.instanceMatrix.needsUpdate = true;
      if (this.trailAttr) this.trailAttr.needsUpdate = true;
    }
    const moving = this.controls.update();
    const cam = this.camera.position;
    for (const l of this.labels) {
      if (!l.sprite.visible) continue;
      const k = labelScale(cam.distanceTo(l.sprite.position), this.fitted);
      l.sprite.scale.set(l.height * l.aspect * k, l.height * k, 1);
    }
    this.renderer.render(this.scene, this.camera);
    return moving;
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.clearObjects();
    this.controls.dispose();
    for (const d of this.owned) d.dispose();
    this.owned.length = 0;
    this.scene.clear();
    this.renderer.dispose();
    // Gives the context back now rather than whenever the collector runs.
    this.renderer.forceContextLoss();
    this.renderer.domElement.remove();
  }
}
